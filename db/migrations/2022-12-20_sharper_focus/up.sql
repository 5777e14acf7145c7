create table focus_assessments_new
(
    id BLOB not null primary key,
    face_id BLOB not null references faces (id) on delete cascade,
    terrible REAL not null,
    bad REAL not null,
    soft REAL not null,
    ok REAL not null,
    good REAL not null,
    perfect REAL not null,
    score REAL,
    user_facing_score INTEGER
);
insert into focus_assessments_new (id, face_id, terrible, bad, soft, ok, good, perfect, score, user_facing_score)
    select id, face_id, 0.0, out_focus, kinda_out_focus, kinda_in_focus, in_focus, 0.0, NULL, NULL
    from focus_assessments;
drop table focus_assessments;
alter table focus_assessments_new rename to focus_assessments;
create index focus_assessments_faces_index on focus_assessments (face_id);

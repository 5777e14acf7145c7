create table main_subject_assessments
(
    face_id blob not null
        constraint table_name_pk
            primary key
        constraint table_name_faces_id_fk
            references faces (id)
            on delete cascade,
    main real not null,
    secondary real not null,
    not_important real not null
);

create index table_name_face_id_index
    on main_subject_assessments (face_id);

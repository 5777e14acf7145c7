create table bodies
(
    id blob not null
        constraint bodies_pk
            primary key,
    asset_id blob not null
        constraint bodies_assets_id_fk
            references assets (id)
            on delete cascade,
    xmin REAL not null,
    xmax REAL not null,
    ymin REAL not null,
    ymax REAL not null
);

create index fk_bodies_asset_id_index
    on bodies (asset_id);

alter table faces
    add body_id BLOB
        constraint faces_body_id_fk
            references bodies (id)
            on delete cascade;

create index fk_faces_body_id_index
    on faces (body_id);

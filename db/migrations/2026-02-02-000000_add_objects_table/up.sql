CREATE TABLE objects
(
    id BLOB NOT NULL
        CONSTRAINT objects_pk
            PRIMARY KEY,
    asset_id BLOB NOT NULL
        CONSTRAINT objects_assets_id_fk
            REFERENCES assets (id)
            ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL
);

CREATE INDEX fk_objects_asset_id_index
    ON objects (asset_id);

CREATE TABLE animals
(
    id BLOB NOT NULL
        CONSTRAINT animals_pk
            PRIMARY KEY,
    asset_id BLOB NOT NULL
        CONSTRAINT animals_assets_id_fk
            REFERENCES assets (id)
            ON DELETE CASCADE,
    xmin REAL NOT NULL,
    xmax REAL NOT NULL,
    ymin REAL NOT NULL,
    ymax REAL NOT NULL,
    label TEXT NOT NULL,
    confidence REAL NOT NULL
);

CREATE INDEX fk_animals_asset_id_index
    ON animals (asset_id);

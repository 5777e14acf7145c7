CREATE TABLE cloud_image_registrations
(
    asset_id BLOB NOT NULL
        CONSTRAINT cloud_image_registrations_pk
            PRIMARY KEY
        CONSTRAINT cloud_image_registrations_assets_id_fk
            REFERENCES assets (id)
            ON DELETE CASCADE,
    cloud_project_id BLOB NOT NULL,
    upload_url TEXT NOT NULL
);

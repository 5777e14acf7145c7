DROP TABLE asset_faces;

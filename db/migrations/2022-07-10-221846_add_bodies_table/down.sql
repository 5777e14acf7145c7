DROP INDEX fk_faces_body_id_index;
ALTER TABLE faces DROP COLUMN body_id;
DROP TABLE bodies;

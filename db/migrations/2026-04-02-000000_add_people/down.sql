DROP INDEX idx_faces_person_id;
ALTER TABLE faces DROP COLUMN person_id;
DROP TABLE people;

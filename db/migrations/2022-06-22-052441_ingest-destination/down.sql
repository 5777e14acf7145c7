ALTER TABLE ingestions DROP COLUMN destination;

ALTER TABLE scenes DROP COLUMN orientation;

ALTER TABLE assets DROP COLUMN pseudo_index;

ALTER TABLE assets ADD COLUMN pseudo_index integer;

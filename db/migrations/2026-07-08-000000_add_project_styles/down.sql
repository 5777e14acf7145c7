ALTER TABLE projects DROP COLUMN warm_styles;
ALTER TABLE projects DROP COLUMN primary_style;

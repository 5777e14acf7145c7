ALTER TABLE projects ADD COLUMN primary_style TEXT;
ALTER TABLE projects ADD COLUMN warm_styles TEXT NOT NULL DEFAULT '[]';

DROP TABLE projects_assets;
DROP TABLE assets;

-- Libraries that hold one of the listed projects are scanned again from the start,
-- metadata and models included. The list carried by this build is empty, so the
-- migration changes nothing.
CREATE TEMP TABLE sev1_warbler_projects (
    project_id BLOB NOT NULL PRIMARY KEY
);
-- @affected-projects

CREATE TEMP TABLE sev1_warbler_count (
    name TEXT PRIMARY KEY,
    value INTEGER NOT NULL
);
INSERT INTO sev1_warbler_count (name, value)
    SELECT 'count', COUNT(*) FROM projects
    WHERE id IN (SELECT project_id FROM sev1_warbler_projects);

UPDATE projects SET status = status & ~14
    WHERE (SELECT value FROM sev1_warbler_count WHERE name = 'count') > 0;
UPDATE assets SET status = 0
    WHERE (SELECT value FROM sev1_warbler_count WHERE name = 'count') > 0;

DROP TABLE sev1_warbler_count;
DROP TABLE sev1_warbler_projects;

UPDATE assets SET status = 0 WHERE status = 1;
UPDATE assets SET status = 3 WHERE status = 2;
UPDATE projects SET status = 0 WHERE status = 1;
UPDATE projects SET status = 1 WHERE status = 2;
UPDATE projects SET status = 15 WHERE status = 3;

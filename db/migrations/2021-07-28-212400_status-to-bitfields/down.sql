UPDATE projects SET status = 3 WHERE status = 15;
UPDATE projects SET status = 2 WHERE status = 1;
UPDATE assets SET status = 2 WHERE status = 3;

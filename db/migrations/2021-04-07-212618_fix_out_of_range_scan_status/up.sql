UPDATE assets SET status = 0 WHERE status > 2;
UPDATE projects SET status = 0 WHERE status > 2;

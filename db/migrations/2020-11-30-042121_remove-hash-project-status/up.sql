UPDATE projects SET status = 4 WHERE status = 5;

UPDATE projects SET status = 2 WHERE status = 5;

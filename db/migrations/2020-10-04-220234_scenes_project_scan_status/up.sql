UPDATE projects SET status = 5 WHERE status = 2;

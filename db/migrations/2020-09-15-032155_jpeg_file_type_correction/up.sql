UPDATE files SET type = 2
    WHERE type = 1 AND (upper(path) LIKE '%.JPG' OR upper(path) LIKE '%.JPEG');

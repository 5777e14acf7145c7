-- Undoes the RAW rotation swap made two migrations ago.
UPDATE assets SET rotation = -1
    WHERE rotation = 6 AND NOT (upper(filename) LIKE '%.JPG' OR upper(filename) LIKE '%.JPEG');
UPDATE assets SET rotation = 6
    WHERE rotation = 8 AND NOT (upper(filename) LIKE '%.JPG' OR upper(filename) LIKE '%.JPEG');
UPDATE assets SET rotation = 8 WHERE rotation = -1;

UPDATE assets SET rotation = 5 WHERE rotation = 8;
UPDATE assets SET rotation = 0 WHERE rotation = 1;

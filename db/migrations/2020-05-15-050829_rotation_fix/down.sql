UPDATE assets SET rotation = -1 WHERE rotation = 6;
UPDATE assets SET rotation = 6 WHERE rotation = 8;
UPDATE assets SET rotation = 8 WHERE rotation = -1;

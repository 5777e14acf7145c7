UPDATE assets SET rotation = 1 WHERE rotation = 0;
UPDATE assets SET rotation = 8 WHERE rotation = 5;

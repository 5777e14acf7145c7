UPDATE assets SET hash = X'00' WHERE hash IS NULL;

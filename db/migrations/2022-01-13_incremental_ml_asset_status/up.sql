-- The assessment stage was split in two; whatever passed the old stage passed both.
UPDATE assets SET status = status | 4 WHERE (status & 2) != 0;

UPDATE assets SET status = status & ~4;

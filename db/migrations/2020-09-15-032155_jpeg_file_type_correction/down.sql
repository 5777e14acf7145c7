-- Nothing to undo: the corrected types are the right ones.
SELECT 1;

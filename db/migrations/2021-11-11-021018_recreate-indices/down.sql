-- The indexes were meant to exist all along; nothing to undo.
SELECT 1;

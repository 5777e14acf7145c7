-- The rebuilt tables hold the same columns and keys; nothing to undo.
SELECT 1;

-- Not reversible: a rescan cannot be undone.
SELECT 1;

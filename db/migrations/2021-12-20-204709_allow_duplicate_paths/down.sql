-- Not reversible once two rows share a path.
SELECT 1;

-- Not reversible: shots merged from several files cannot be split again.
SELECT 1;

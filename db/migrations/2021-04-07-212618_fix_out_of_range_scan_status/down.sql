-- Not reversible: the out-of-range values are gone.
SELECT 1;

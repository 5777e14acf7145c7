-- Not reversible: the results with background faces are gone.
SELECT 1;

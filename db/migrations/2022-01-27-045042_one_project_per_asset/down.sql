-- Not reversible: the links to other projects are gone.
SELECT 1;

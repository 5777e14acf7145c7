-- Not reversible: the ingestions' names and destinations live in their projects now.
SELECT 1;

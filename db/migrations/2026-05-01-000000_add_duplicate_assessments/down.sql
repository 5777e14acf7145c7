DROP TABLE duplicate_assessments;

DROP TABLE main_subject_assessments;

ALTER TABLE main_subject_assessments DROP COLUMN prob_unimportant;
ALTER TABLE main_subject_assessments DROP COLUMN prob_secondary;
ALTER TABLE main_subject_assessments DROP COLUMN prob_main;

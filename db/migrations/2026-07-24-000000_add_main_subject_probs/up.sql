ALTER TABLE main_subject_assessments ADD COLUMN prob_main REAL NOT NULL DEFAULT 0.0;
ALTER TABLE main_subject_assessments ADD COLUMN prob_secondary REAL NOT NULL DEFAULT 0.0;
ALTER TABLE main_subject_assessments ADD COLUMN prob_unimportant REAL NOT NULL DEFAULT 0.0;

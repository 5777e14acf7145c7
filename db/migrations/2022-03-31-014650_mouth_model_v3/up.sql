ALTER TABLE mouth_assessments ADD COLUMN one_kissing REAL NOT NULL DEFAULT 0;
ALTER TABLE mouth_assessments ADD COLUMN almost_kissing REAL NOT NULL DEFAULT 0;
ALTER TABLE mouth_assessments ADD COLUMN obscured_kissing REAL NOT NULL DEFAULT 0;
ALTER TABLE mouth_assessments ADD COLUMN intention_to_kiss REAL NOT NULL DEFAULT 0;

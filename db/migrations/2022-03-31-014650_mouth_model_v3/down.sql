ALTER TABLE mouth_assessments DROP COLUMN intention_to_kiss;
ALTER TABLE mouth_assessments DROP COLUMN obscured_kissing;
ALTER TABLE mouth_assessments DROP COLUMN almost_kissing;
ALTER TABLE mouth_assessments DROP COLUMN one_kissing;

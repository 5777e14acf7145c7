DELETE FROM ml_versions WHERE type_ = 8;
DROP TABLE looking_down_assessments;

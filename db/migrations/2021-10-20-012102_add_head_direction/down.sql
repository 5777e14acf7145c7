DELETE FROM ml_versions WHERE type_ = 7;
DROP TABLE head_directions;

CREATE TABLE duplicate_assessments (
    id BLOB PRIMARY KEY NOT NULL,
    asset_id_a BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    asset_id_b BLOB NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    filtered_at_level TEXT,
    filtered_reason TEXT,
    msms_similarity REAL,
    capture_time_diff REAL,
    focus_score_diff REAL,
    grey_score_diff REAL,
    iso_diff REAL,
    rotation_match BOOLEAN,
    head_pitch_diff REAL,
    head_yaw_diff REAL,
    mouth_cosine_similarity REAL,
    mouth_state_equal BOOLEAN,
    eye_cosine_similarity REAL,
    eye_state_equal BOOLEAN,
    eye_icon_equal BOOLEAN,
    gaze_pitch_diff REAL,
    gaze_yaw_diff REAL,
    keypoint_max_angle_diff REAL,
    keypoint_hand_max_angle_diff REAL,
    seg_iou_avg REAL,
    seg_iou_directional_diff REAL,
    seg_centroid_dist_ratio REAL,
    sharpness_lapm_diff REAL,
    sharpness_teng_diff REAL
);
-- One row per ordered pair.
CREATE UNIQUE INDEX idx_duplicate_assessments_pair ON duplicate_assessments (asset_id_a, asset_id_b);
CREATE INDEX idx_duplicate_assessments_a ON duplicate_assessments (asset_id_a);
CREATE INDEX idx_duplicate_assessments_b ON duplicate_assessments (asset_id_b);
CREATE INDEX idx_duplicate_assessments_filtered_at_level ON duplicate_assessments (filtered_at_level)
    WHERE filtered_at_level IS NOT NULL;
CREATE INDEX idx_duplicate_assessments_confirmed ON duplicate_assessments (asset_id_a, asset_id_b)
    WHERE filtered_at_level IS NULL;

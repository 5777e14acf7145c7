CREATE TABLE asset_pose (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    pose_angles_blob BLOB NOT NULL,
    model_version INTEGER NOT NULL
);

CREATE TABLE asset_gaze (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    gaze_blob BLOB NOT NULL,
    model_version INTEGER NOT NULL
);

CREATE TABLE asset_foreground_mask (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    mask_rle BLOB NOT NULL,
    model_version INTEGER NOT NULL
);

CREATE TABLE asset_foreground_sharpness (
    asset_id BLOB PRIMARY KEY NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    lapm_masked REAL NOT NULL,
    teng_masked REAL NOT NULL
);

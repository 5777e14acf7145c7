DROP TABLE asset_foreground_sharpness;
DROP TABLE asset_foreground_mask;
DROP TABLE asset_gaze;
DROP TABLE asset_pose;

DROP TABLE asset_scene_ranking;

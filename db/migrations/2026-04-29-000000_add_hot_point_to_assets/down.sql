ALTER TABLE assets DROP COLUMN hot_point_heat;
ALTER TABLE assets DROP COLUMN hot_point_y;
ALTER TABLE assets DROP COLUMN hot_point_x;

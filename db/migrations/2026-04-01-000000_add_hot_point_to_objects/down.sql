ALTER TABLE objects DROP COLUMN hot_point_heat;
ALTER TABLE objects DROP COLUMN hot_point_y;
ALTER TABLE objects DROP COLUMN hot_point_x;

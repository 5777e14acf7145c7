ALTER TABLE objects ADD COLUMN hot_point_x REAL;
ALTER TABLE objects ADD COLUMN hot_point_y REAL;
ALTER TABLE objects ADD COLUMN hot_point_heat REAL;

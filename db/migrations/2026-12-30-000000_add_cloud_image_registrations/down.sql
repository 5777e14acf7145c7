DROP TABLE cloud_image_registrations;

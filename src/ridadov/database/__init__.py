"""License stores: relstore (MySQL) and docstore (MongoDB), C++ extension modules."""

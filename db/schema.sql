-- The elevator's log: database ev001, table s_log, and the user 'pi' that
-- the program logs in as.
--
-- The password is never written here. The caller sets it in the session
-- variable @ev_password before running this file, for example
--   { printf "SET @ev_password = '%s';\n" "$password"; cat db/schema.sql; } | mariadb -uroot
-- (scripts/services.sh does so with a password it makes and keeps in an
-- owner-only elevator.conf). The script may run again: it changes nothing
-- that is already in place except the password.

CREATE DATABASE IF NOT EXISTS ev001;

-- The program reads the newest row with `select *` and takes the third
-- column as the Safety letter, so the eight signal columns keep this order.
-- `id`, after them, orders two rows stored within the same second;
-- `lg_elevator` names the elevator that stored the row; `lg_run` and
-- `lg_seq`, last, name the logger's run (random, fixed for the run) and the
-- snapshot's number in it (1, 2, 3, ...). The logger stores them when it
-- may have to send a row again (a host list, snapshots kept while no server
-- answered): the unique key makes the repeated row a no-op (INSERT IGNORE),
-- so no snapshot is stored twice. Rows stored without them hold NULL, which
-- the unique key never compares equal.
-- latin1 stores every byte of a signal file as itself (an empty file reads
-- as the byte 0xFF, which no UTF-8 column would take). VARCHAR, not CHAR,
-- so that a blank letter is not trimmed away.
CREATE TABLE IF NOT EXISTS ev001.s_log (
    lg_ymd            INT NOT NULL,
    lg_hms            INT NOT NULL,
    lg_safety         VARCHAR(1) NOT NULL,
    lg_limit          VARCHAR(8) NOT NULL,
    lg_command        VARCHAR(1) NOT NULL,
    lg_permitcommand  VARCHAR(1) NOT NULL,
    lg_permitturnopen VARCHAR(1) NOT NULL,
    lg_motor          VARCHAR(1) NOT NULL,
    id                BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
    lg_elevator       VARCHAR(64) NOT NULL DEFAULT '',
    lg_run            VARCHAR(32) NULL DEFAULT NULL,
    lg_seq            BIGINT UNSIGNED NULL DEFAULT NULL,
    PRIMARY KEY (id),
    -- The logger's newest row is the last id (the primary key); this index
    -- serves reading a time range (scripts/timeline.py) without a scan of a
    -- table that grows by 43,200 rows a day. The name stays as older
    -- installations have it.
    KEY s_log_newest (lg_ymd, lg_hms, id),
    KEY s_log_elevator (lg_elevator, id),
    UNIQUE KEY s_log_run (lg_run, lg_seq)
) ENGINE = InnoDB DEFAULT CHARSET = latin1 COLLATE = latin1_bin;

-- Several elevators may log into one table, each under its elevator_name
-- (an unnamed one stores ''); a named logger's newest-row query is one
-- lookup at the end of its part of s_log_elevator. A table made before the
-- column existed gets it here, after id as in the statement above, and every
-- row it holds reads as the unnamed elevator's. Nothing is copied and the
-- table stays open for inserts meanwhile (LOCK = NONE refuses rather than
-- block the loggers), so this may run against a live table; on a table that
-- has both already it changes nothing.
ALTER TABLE ev001.s_log
    ADD COLUMN IF NOT EXISTS lg_elevator VARCHAR(64) NOT NULL DEFAULT '' AFTER id,
    LOCK = NONE;
ALTER TABLE ev001.s_log
    ADD KEY IF NOT EXISTS s_log_elevator (lg_elevator, id),
    LOCK = NONE;

-- The run and the sequence number, added the same way (after lg_elevator;
-- old rows hold NULL). A unique index over NULLs builds without a clash.
ALTER TABLE ev001.s_log
    ADD COLUMN IF NOT EXISTS lg_run VARCHAR(32) NULL DEFAULT NULL AFTER lg_elevator,
    ADD COLUMN IF NOT EXISTS lg_seq BIGINT UNSIGNED NULL DEFAULT NULL AFTER lg_run,
    LOCK = NONE;
ALTER TABLE ev001.s_log
    ADD UNIQUE KEY IF NOT EXISTS s_log_run (lg_run, lg_seq),
    LOCK = NONE;

-- "IF NOT EXISTS" passes over a column or an index that exists in another
-- shape (lg_elevator as INT or VARCHAR(8), the name s_log_elevator taken by
-- another index), and the loggers would then lose every row. So the table
-- is checked against what the loggers need, and a shape they cannot use
-- stops this script with a message that names every fault.
SELECT GROUP_CONCAT(fault ORDER BY fault SEPARATOR '; ') INTO @ev_shape_faults FROM (
    -- Each column the loggers write: its place (the eight signal columns;
    -- 0: any), its shape in words, the types it may have and the least room.
    WITH need AS (
        SELECT 'lg_ymd' AS name, 1 AS position, 'an INT or BIGINT' AS shape, 'int,bigint' AS types, 0 AS length
        UNION ALL SELECT 'lg_hms', 2, 'an INT or BIGINT', 'int,bigint', 0
        UNION ALL SELECT 'lg_safety', 3, 'text of at least 1 character', 'char,varchar', 1
        UNION ALL SELECT 'lg_limit', 4, 'text of at least 8 characters', 'char,varchar', 8
        UNION ALL SELECT 'lg_command', 5, 'text of at least 1 character', 'char,varchar', 1
        UNION ALL SELECT 'lg_permitcommand', 6, 'text of at least 1 character', 'char,varchar', 1
        UNION ALL SELECT 'lg_permitturnopen', 7, 'text of at least 1 character', 'char,varchar', 1
        UNION ALL SELECT 'lg_motor', 8, 'text of at least 1 character', 'char,varchar', 1
        UNION ALL SELECT 'id', 0, 'a BIGINT UNSIGNED', 'bigint', 0
        UNION ALL SELECT 'lg_elevator', 0, 'text of at least 64 characters', 'char,varchar', 64
        UNION ALL SELECT 'lg_run', 0, 'text of at least 16 characters', 'char,varchar', 16
        UNION ALL SELECT 'lg_seq', 0, 'a BIGINT UNSIGNED', 'bigint', 0
    )
    SELECT CONCAT('column ', need.name,
                  IF(have.column_name IS NULL, ' is missing',
                     CONCAT(' is ', have.column_type, ', not ', need.shape))) AS fault
    FROM need
    LEFT JOIN information_schema.columns AS have
        ON have.table_schema = 'ev001' AND have.table_name = 's_log' AND have.column_name = need.name
    WHERE have.column_name IS NULL
       OR FIND_IN_SET(have.data_type, need.types) = 0
       OR IFNULL(have.character_maximum_length, 0) < need.length
    UNION ALL
    -- The logger reads the newest row with `select *` and takes the third
    -- column as the Safety letter: the signal columns keep their places.
    SELECT CONCAT('column ', have.column_name, ' is column ', have.ordinal_position, ', not ', need.position)
    FROM need
    JOIN information_schema.columns AS have
        ON have.table_schema = 'ev001' AND have.table_name = 's_log' AND have.column_name = need.name
    WHERE need.position > 0 AND have.ordinal_position <> need.position
    UNION ALL
    SELECT CONCAT('index ', need.name, ' is ', IFNULL(have.shape, 'missing'), ', not ', need.shape)
    FROM (
        SELECT 'PRIMARY' AS name, 'unique (id)' AS shape
        UNION ALL SELECT 's_log_elevator', '(lg_elevator, id)'
        UNION ALL SELECT 's_log_run', 'unique (lg_run, lg_seq)'
    ) AS need
    LEFT JOIN (
        SELECT index_name,
               CONCAT(IF(MAX(non_unique) = 0, 'unique ', ''),
                      '(', GROUP_CONCAT(column_name ORDER BY seq_in_index SEPARATOR ', '), ')') AS shape
        FROM information_schema.statistics
        WHERE table_schema = 'ev001' AND table_name = 's_log'
        GROUP BY index_name
    ) AS have ON have.index_name = need.name
    WHERE have.shape IS NULL OR have.shape <> need.shape
) AS faults;
SET @ev_shape_sql = IF(@ev_shape_faults IS NULL, 'DO 0',
    CONCAT('SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ',
           QUOTE(LEFT(CONCAT('ev001.s_log has a shape the loggers cannot use: ', @ev_shape_faults), 500))));
PREPARE ev_statement FROM @ev_shape_sql;
EXECUTE ev_statement;

-- Refuse to go on without a password rather than make a user without one.
SET @ev_user_sql = IF(@ev_password IS NULL OR @ev_password = '',
    'SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''set @ev_password before running schema.sql''',
    'DO 0');
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;

-- 'localhost' is the Unix socket; the program connects over TCP to
-- 127.0.0.1, which MariaDB matches as a host of its own. A user is made
-- with its password at once (never without one, not even for a moment);
-- one that exists already gets the password anew.
SET @ev_user_sql = CONCAT('CREATE USER IF NOT EXISTS ''pi''@''localhost'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('CREATE USER IF NOT EXISTS ''pi''@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('ALTER USER ''pi''@''localhost'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
SET @ev_user_sql = CONCAT('ALTER USER ''pi''@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_password));
PREPARE ev_statement FROM @ev_user_sql;
EXECUTE ev_statement;
DEALLOCATE PREPARE ev_statement;
SET @ev_user_sql = NULL;

-- The logger reads and appends; it needs nothing else.
GRANT SELECT, INSERT ON ev001.s_log TO 'pi'@'localhost';
GRANT SELECT, INSERT ON ev001.s_log TO 'pi'@'127.0.0.1';

-- The class view (scripts/class-view.py) shows every elevator of the table
-- to a teacher and must never change a row: it logs in as a reader of its
-- own that may only SELECT from s_log. It is made when the caller sets
-- @ev_view_password as well (and @ev_view_user for another name than
-- 'pi_view'), the same way as the logger's user; without it this part
-- changes nothing.
SET @ev_view_user = IFNULL(NULLIF(@ev_view_user, ''), 'pi_view');
SET @ev_view_make = @ev_view_password IS NOT NULL AND @ev_view_password <> '';
SET @ev_view_sql = IF(@ev_view_make AND @ev_view_user = 'pi',
    'SIGNAL SQLSTATE ''45000'' SET MESSAGE_TEXT = ''@ev_view_user must not be the logger''''s user pi''',
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('CREATE USER IF NOT EXISTS ', QUOTE(@ev_view_user), '@''localhost'' IDENTIFIED BY ', QUOTE(@ev_view_password)),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('CREATE USER IF NOT EXISTS ', QUOTE(@ev_view_user), '@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_view_password)),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('ALTER USER ', QUOTE(@ev_view_user), '@''localhost'' IDENTIFIED BY ', QUOTE(@ev_view_password)),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('ALTER USER ', QUOTE(@ev_view_user), '@''127.0.0.1'' IDENTIFIED BY ', QUOTE(@ev_view_password)),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('GRANT SELECT ON ev001.s_log TO ', QUOTE(@ev_view_user), '@''localhost'''),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
SET @ev_view_sql = IF(@ev_view_make,
    CONCAT('GRANT SELECT ON ev001.s_log TO ', QUOTE(@ev_view_user), '@''127.0.0.1'''),
    'DO 0');
PREPARE ev_statement FROM @ev_view_sql;
EXECUTE ev_statement;
DEALLOCATE PREPARE ev_statement;
SET @ev_view_sql = NULL;
